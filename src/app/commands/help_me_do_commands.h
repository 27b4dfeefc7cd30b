#pragma once
// The pages' window onto the HelpMeDo task list: the agent card's takeover and report, the
// result card's read mark, the capsule's list, and the list's management. All run in place on
// the dispatcher's thread; each manager step takes its lock for that step only, and every event
// goes to all windows after the locks are released. Nothing here talks to the runtime.

#include "app/commands/command_call.h"

namespace voxella::app::commands {

Answer list_help_me_do_tasks(Call& call);
Answer get_help_me_do_agent_input(Call& call);
Answer report_help_me_do_agent_result(Call& call);
Answer cancel_help_me_do_task(Call& call);
Answer mark_help_me_do_task_read(Call& call);
Answer clear_help_me_do_task(Call& call);
Answer clear_completed_help_me_do_tasks(Call& call);
Answer get_help_me_do_retry_info(Call& call);

}  // namespace voxella::app::commands
