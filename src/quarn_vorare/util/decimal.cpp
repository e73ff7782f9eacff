#include "quarn_vorare/util/decimal.hpp"
