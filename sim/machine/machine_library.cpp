// The machine as one shared library: every part of it is linked in whole, so a program entered
// by the boot chain finds the same machine code the launcher runs.
namespace sim {
// The library's version of the hand-over between chained programs; a program built against
// another one refuses to start rather than misreading DRAM.
extern const int MACHINE_LIBRARY_CHAIN_VERSION = 1;
} // namespace sim
