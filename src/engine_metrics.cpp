#include "engine_metrics.hpp"
