#pragma once
// essimor's entry: essimor N A
//   N  number of the key input device (/dev/input/eventN), first character a digit
//   A  restart rule switch, first character a digit; 1 or more arms the rule
//
// It becomes a daemon (two forks, setsid, umask 0, working directory "/",
// every descriptor closed and /dev/null on 0, 1 and 2), logs to syslog as
// LOG_DAEMON, runs the communicator until SIGINT and exits 0. With
// KIVO_ESSIMOR_FOREGROUND=1 (tests) it stays in the foreground with its
// descriptors, and every log line goes to standard error as well.
namespace QLSYS {

constexpr const char kForegroundEnv[] = "KIVO_ESSIMOR_FOREGROUND";

int essimor_main(int argc, char** argv);

}  // namespace QLSYS
