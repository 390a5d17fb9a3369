// AE exposure programs and initialisation.
#include "src/mw/aaa/ae_test_util.h"
namespace {
using namespace ae_test;
} // namespace
