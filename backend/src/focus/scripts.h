#pragma once

#include <string_view>

namespace tinkerholt {

// The AppleScripts sent to `osascript -` on standard input. Their arguments
// arrive as `argv`, so nothing from a session is ever part of the script
// text. Each answers "OK" once it has selected something, "NOTFOUND" when
// nothing matched. Lines are joined by LF with none after the last.

// argv: workspace id, panel id (may be empty: then only the tab is chosen).
inline constexpr std::string_view kCmuxScript =
    "on run argv\n"
    "  set wsId to item 1 of argv\n"
    "  set panelId to item 2 of argv\n"
    "  tell application \"cmux\"\n"
    "    activate\n"
    "    repeat with w in windows\n"
    "      repeat with t in tabs of w\n"
    "        if (id of t) is wsId then\n"
    "          select tab t\n"
    "          activate window w\n"
    "          if panelId is not \"\" then\n"
    "            repeat with term in terminals of t\n"
    "              if (id of term) is panelId then focus term\n"
    "            end repeat\n"
    "          end if\n"
    "          return \"OK\"\n"
    "        end if\n"
    "      end repeat\n"
    "    end repeat\n"
    "  end tell\n"
    "  return \"NOTFOUND\"\n"
    "end run";

// argv: device path of the agent's terminal.
inline constexpr std::string_view kItermScript =
    "on run argv\n"
    "  set ttyPath to item 1 of argv\n"
    "  tell application \"iTerm2\"\n"
    "    activate\n"
    "    repeat with w in windows\n"
    "      repeat with t in tabs of w\n"
    "        repeat with s in sessions of t\n"
    "          if (tty of s) is ttyPath then\n"
    "            tell s to select\n"
    "            return \"OK\"\n"
    "          end if\n"
    "        end repeat\n"
    "      end repeat\n"
    "    end repeat\n"
    "  end tell\n"
    "  return \"NOTFOUND\"\n"
    "end run";

// argv: device path of the agent's terminal.
inline constexpr std::string_view kTerminalScript =
    "on run argv\n"
    "  set ttyPath to item 1 of argv\n"
    "  tell application \"Terminal\"\n"
    "    activate\n"
    "    repeat with w in windows\n"
    "      repeat with t in tabs of w\n"
    "        if (tty of t) is ttyPath then\n"
    "          set selected of t to true\n"
    "          set frontmost of w to true\n"
    "          return \"OK\"\n"
    "        end if\n"
    "      end repeat\n"
    "    end repeat\n"
    "  end tell\n"
    "  return \"NOTFOUND\"\n"
    "end run";

}  // namespace tinkerholt
