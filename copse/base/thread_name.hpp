// The calling thread's name, as debuggers, top and the crash reports show it.
#pragma once

namespace copse {

// Platforms bound its length (15 bytes on Linux); a longer name is cut or
// left unset.
void NameThisThread(const char* name);

}  // namespace copse
