#!/bin/bash
# A pinentry for tests, speaking Assuan on stdin/stdout. It answers GETPIN with what the file
# "pin-answer" beside it says: "pin <PIN> [<seconds to wait first>]" or "cancel". It appends every command it receives
# to "pinentry.log" beside it.
here=$(dirname "$0")
echo "OK Pleased to meet you"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$here/pinentry.log"
  case "$line" in
    GETPIN)
      read -r kind pin delay < "$here/pin-answer"
      [ -n "${delay:-}" ] && sleep "$delay"
      if [ "$kind" = pin ]; then
        printf 'D %s\nOK\n' "$pin"
      else
        echo "ERR 83886179 Operation cancelled <Pinentry>"
      fi ;;
    BYE) echo "OK closing connection"; exit 0 ;;
    *) echo OK ;;
  esac
done
