#include "quarn_vorare/util/logging.hpp"
