// The movie mux manager on a card.
#include <gtest/gtest.h>
