#include "quarn_vorare/util/value.hpp"
