#include "prom_text.hpp"
