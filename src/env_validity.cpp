#include "env_validity.hpp"
