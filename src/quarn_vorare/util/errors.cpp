#include "quarn_vorare/util/errors.hpp"
