#include "quarn_vorare/util/config.hpp"
