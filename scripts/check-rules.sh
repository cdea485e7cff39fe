#!/usr/bin/env bash
# Rules of the code that a compiler does not check; CI fails when one is broken.
set -euo pipefail
cd "$(dirname "$0")/.."
failed=0

# Includes run one way. Between the top folders: BrimlowHelper -> BLCapture -> Platform, and
# EchoBridge stands alone under BLCapture. Inside BLCapture: Session -> Audio, Transcription,
# Spool (which never include each other) -> Core and the library's root.
rank() {
  case $1 in
    Platform/* | EchoBridge/*) echo 0 ;;
    BLCapture/Audio/* | BLCapture/Transcription/* | BLCapture/Spool/*) echo 2 ;;
    BLCapture/Session/*) echo 3 ;;
    BLCapture/Core/*) echo 1 ;;
    BLCapture/*/*) echo 9 ;;
    BLCapture/*) echo 1 ;;
    BrimlowHelper/*) echo 4 ;;
    *) echo 9 ;;
  esac
}
folder() { dirname "$1"; }

while IFS=: read -r file _ included; do
  from=$(rank "$file")
  to=$(rank "$included")
  [ "$to" = 9 ] && continue
  if [ "$to" -gt "$from" ] ||
    { [ "$to" = "$from" ] && [ "$to" = 2 ] && [ "$(folder "$file")" != "$(folder "$included")" ]; } ||
    { [ "$from" = 0 ] && [ "$to" = 0 ] && [ "${file%%/*}" != "${included%%/*}" ]; }; then
    echo "include against the layers: $file includes $included"
    failed=1
  fi
done < <(git grep -nE '^#include "' -- Platform BLCapture EchoBridge BrimlowHelper |
  sed -E 's/^([^:]+):([0-9]+):#include "([^"]+)".*/\1:\2:\3/')

# g++ 12 destroys temporaries inside a co_await expression twice or too early: a task (or any
# call's result) is named in its own statement and then awaited. What may follow co_await is a
# name, a member, std::move(name), or an awaiter the runtime makes without temporaries:
# rt::resumeOn(executor) and a stream's next(). Usage examples in comments follow it too.
name='[*&]?[A-Za-z_][A-Za-z0-9_]*((::|\.|->)[A-Za-z_][A-Za-z0-9_]*)*'
awaited_call="co_await([[:space:]]*\$|[[:space:]]*[([{]|[[:space:]]+$name[[:space:]]*[({<])"
safe_awaiter="co_await[[:space:]]+(std::move\([A-Za-z_][A-Za-z0-9_]*\)|(rt::)?resumeOn\([^()]*\)|$name\.next\(\))"
while IFS= read -r line; do
  echo "co_await of a call's result (name the task, then await it): $line"
  failed=1
done < <(git grep -nE 'co_await' -- Platform BLCapture EchoBridge BrimlowHelper tests bench |
  SAFE=$safe_awaiter CALL=$awaited_call awk '{
    line = $0
    gsub(/operator co_await/, "operator-await")
    gsub(ENVIRON["SAFE"], "co_await-safe")
    if ($0 ~ ENVIRON["CALL"]) print line
  }')

[ "$failed" = 0 ] && echo "== code rules hold"
exit "$failed"
