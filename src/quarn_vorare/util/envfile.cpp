#include "quarn_vorare/util/envfile.hpp"
