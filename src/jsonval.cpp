#include "jsonval.hpp"
