#include "suite/v2/rng.hpp"
