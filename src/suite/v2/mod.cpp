#include "suite/v2/mod.hpp"
