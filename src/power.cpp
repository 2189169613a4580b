#include "power.hpp"
