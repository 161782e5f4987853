#!/bin/sh
# A pinentry for tests: speaks the Assuan lines of the real program and answers GETPIN as
# QETH_TEST_PINENTRY says: "pin" (default) sends QETH_TEST_PIN (already percent-escaped), "empty"
# confirms without a PIN, "cancel" cancels, "fail" answers a general error, "mute" ends at once.
# Every command received is appended to QETH_TEST_PINENTRY_LOG when set.
[ "$QETH_TEST_PINENTRY" = mute ] && exit 0
echo "OK Pleased to meet you"
while IFS= read -r line; do
  [ -n "$QETH_TEST_PINENTRY_LOG" ] && printf '%s\n' "$line" >> "$QETH_TEST_PINENTRY_LOG"
  case "$line" in
    GETPIN)
      case "$QETH_TEST_PINENTRY" in
        cancel) echo "ERR 83886179 Operation cancelled" ;;
        empty) echo "OK" ;;
        fail) echo "ERR 83886081 General error" ;;
        *) printf '# pin follows\nD %s\nOK\n' "$QETH_TEST_PIN" ;;
      esac ;;
    BYE) echo "OK closing connection"; exit 0 ;;
    *) echo "OK" ;;
  esac
done
