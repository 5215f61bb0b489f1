#pragma once
// Every error answer of a call passes through here: a value of the call's
// input that the message repeats (a path, an address, a name, the command's
// own name) comes back cut to a few hundred characters, whichever command or
// plugin wrote the message.
#include "shell/command.h"

namespace quillmor::shell {

// Gives `call` a resolver that cuts, in an error answer, what repeats the
// call's command name, header values and the texts of its JSON arguments
// (member names included). A call with no long text is left as it is.
void cut_repeated_input(CommandCall& call);

}  // namespace quillmor::shell
