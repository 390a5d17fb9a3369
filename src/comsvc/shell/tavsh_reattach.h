// Re-attaching a drive whose medium changed.
#pragma once

// The result of the file-system request that re-attaches the drive (-1 for a letter that names
// no drive).
int drive_reattach(int letter, int argument);
