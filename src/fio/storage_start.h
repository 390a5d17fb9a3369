// The storage step of the main task: card manager, file system, flash I/O and the drivers.
#pragma once

void storage_start();
