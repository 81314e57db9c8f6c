// Undo of the company setup.
#pragma once

namespace undo {

// The --undo-company-setup role; returns the process's exit status.
int run();

}  // namespace undo
