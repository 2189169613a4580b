#include "corpus.hpp"
