#include "ladder.hpp"
