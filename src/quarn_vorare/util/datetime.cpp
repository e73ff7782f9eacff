#include "quarn_vorare/util/datetime.hpp"
