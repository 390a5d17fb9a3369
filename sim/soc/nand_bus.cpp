/*
 * Holds one process-wide NAND socket, created on the first call.
 */
#include "sim/soc/nand_bus.h"

namespace sim {

nand_socket& nand_board_socket()
{
    static nand_socket socket;
    return socket;
}

} // namespace sim
