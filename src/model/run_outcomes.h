// How a run ends: the program's exit statuses (`status_failure`, ...,
// `status_stopped_with_checkpoint`) and the starts of the messages that the
// tools act on (`cannot_resume_message`, `directory_locked_message`), declared
// in model/run_outcomes.def, which the tools read as well.
#pragma once

namespace bhs {

#define BHS_EXIT_STATUS(name, status, meaning) inline constexpr int name = status;
#define BHS_RUN_MESSAGE(name, text, meaning) inline constexpr char name##_message[] = text;
#include "model/run_outcomes.def"

}  // namespace bhs
