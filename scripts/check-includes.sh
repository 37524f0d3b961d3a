#!/usr/bin/env bash
# Keeps the folders of src/ a ladder (docs/architecture.md, "Layers"): a folder
# includes only the folders listed for it, and the core folders include no Asio
# or Beast, so the core stays testable without sockets. Prints every offending
# line as file:line and exits 1 if there is any.
set -euo pipefail
cd "$(dirname "$0")/../src"

declare -A allowed=(
  [base]=""
  [websocket]="base"
  [wire]="base"
  [reliable]="base wire"
  [limits]="base wire"
  [lobby]="base wire reliable limits"
  [app]="base limits lobby"
  [transport]="base wire reliable limits lobby app websocket"
  [front]="base wire limits lobby app transport"
  [lan]="base wire lobby app front transport"
)
core=" base websocket wire reliable limits lobby app "

status=0
fail() {
  echo "$1" >&2
  status=1
}

for dir in */; do
  folder=${dir%/}
  if [[ ! -v allowed[$folder] ]]; then
    fail "src/$folder/: a folder without a rule; add it to scripts/check-includes.sh and docs/architecture.md"
    continue
  fi
  may=" $folder ${allowed[$folder]} "
  while IFS=: read -r file line text; do
    target=${text#*\"}
    target=${target%%/*}
    [[ $may == *" $target "* ]] || fail "src/$file:$line: $folder may not include $target/ ($text)"
  done < <(grep -rnH --include='*.cpp' --include='*.hpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$folder" || true)
  if [[ $core == *" $folder "* ]]; then
    while IFS=: read -r file line text; do
      fail "src/$file:$line: core folder $folder may not include Asio or Beast ($text)"
    done < <(grep -rnH --include='*.cpp' --include='*.hpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]boost/(asio|beast)' "$folder" || true)
  fi
done

if ((status == 0)); then echo "include ladder holds"; fi
exit $status
