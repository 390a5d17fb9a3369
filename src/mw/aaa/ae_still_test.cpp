#include "src/mw/aaa/ae_test_util.h"
