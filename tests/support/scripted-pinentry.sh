#!/bin/sh
# A pinentry for tests: speaks the Assuan lines of the real program and answers GETPIN as
# QETH_TEST_PINENTRY says: "pin" (default) sends QETH_TEST_PIN (already percent-escaped), "empty"
# confirms without a PIN, "cancel" cancels, "fail" answers a general error, "mute" ends at once.
# CONFIRM is answered as QETH_TEST_CONFIRM says: "ok" (default) confirms, "cancel" cancels,
# "refuse" answers "not confirmed", "fail" answers a general error, "kill-caller" kills the program
# that asked (SIGKILL) before answering. QETH_TEST_ON_CONFIRM, when set, is a shell command run
# before CONFIRM is answered: what another program does while the user reads the question.
# Every command received is appended to QETH_TEST_PINENTRY_LOG when set. A line that takes more than
# 1000 bytes with its line end ends the conversation with an error, as the real program's does.
export LC_ALL=C
[ "$QETH_TEST_PINENTRY" = mute ] && exit 0
echo "OK Pleased to meet you"
while IFS= read -r line; do
  [ -n "$QETH_TEST_PINENTRY_LOG" ] && printf '%s\n' "$line" >> "$QETH_TEST_PINENTRY_LOG"
  if [ "${#line}" -ge 1000 ]; then echo "ERR 83886343 Line passed to IPC too long"; exit 0; fi
  case "$line" in
    GETPIN)
      case "$QETH_TEST_PINENTRY" in
        cancel) echo "ERR 83886179 Operation cancelled" ;;
        empty) echo "OK" ;;
        fail) echo "ERR 83886081 General error" ;;
        *) printf '# pin follows\nD %s\nOK\n' "$QETH_TEST_PIN" ;;
      esac ;;
    CONFIRM)
      [ -n "$QETH_TEST_ON_CONFIRM" ] && sh -c "$QETH_TEST_ON_CONFIRM" >/dev/null 2>&1
      case "$QETH_TEST_CONFIRM" in
        cancel) echo "ERR 83886179 Operation cancelled" ;;
        refuse) echo "ERR 83886194 Not confirmed" ;;
        fail) echo "ERR 83886081 General error" ;;
        kill-caller) kill -9 "$PPID"; exit 0 ;;
        *) echo "OK" ;;
      esac ;;
    BYE) echo "OK closing connection"; exit 0 ;;
    *) echo "OK" ;;
  esac
done
