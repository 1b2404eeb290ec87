"""How every tool's command ends when it is interrupted.

    if __name__ == "__main__":
        commands.run_command(main, "tool.py")

run_command runs `main()` and exits with its status. Ctrl-C (SIGINT) or a
termination request (SIGTERM, turned into the same KeyboardInterrupt so that
the tool's clean-up runs) ends the tool with one line on standard error,
"tool.py: interrupted" and what the tool adds, and exit status 130: no
traceback, also when a second Ctrl-C arrives while the tool cleans up.
"""

import os
import signal
import sys

EXIT_INTERRUPTED = 130


def stop_on_termination(signal_number, frame):
    """A termination request ends a tool like Ctrl-C, through its clean-up."""
    raise KeyboardInterrupt


def run_command(main, program, interrupted="interrupted"):
    """Runs main() and exits with its status; 130 with the one line
    "PROGRAM: INTERRUPTED" when interrupted."""
    signal.signal(signal.SIGTERM, stop_on_termination)
    try:
        status = main()
    except KeyboardInterrupt:
        # Further interruptions while the message is written and the
        # interpreter ends (library clean-up at exit) are ignored.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        try:
            sys.stdout.flush()
        except (OSError, ValueError):
            pass
        sys.stderr.write("\n%s: %s\n" % (program, interrupted) if _on_terminal() else
                         "%s: %s\n" % (program, interrupted))
        sys.stderr.flush()
        status = EXIT_INTERRUPTED
    sys.exit(status)


def _on_terminal():
    """Whether standard error is a terminal (where ^C ends the line the cursor is on)."""
    try:
        return os.isatty(sys.stderr.fileno())
    except (OSError, ValueError):
        return False
