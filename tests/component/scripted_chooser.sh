#!/bin/bash
# A certificate chooser for tests. It saves the candidates it is given to "chooser-input"
# beside it, then answers what "chooser-answer" says: "id <id>", "index <n>" (the id of the
# n-th candidate) or "cancel" (exit status 1).
here=$(dirname "$0")
cat > "$here/chooser-input"
read -r kind value < "$here/chooser-answer"
case "$kind" in
  id) echo "$value" ;;
  index) python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[int(sys.argv[2])]["id"])' \
           "$here/chooser-input" "$value" ;;
  *) exit 1 ;;
esac
