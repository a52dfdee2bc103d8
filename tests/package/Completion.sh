# Checks a program's bash completion against the program: "--" completes to exactly the options
# that its --help names, a folder option completes folders, and close-process completes a command
# after "--restart-after --".
#   bash Completion.sh COMPLETION PROGRAM
set -o pipefail
completion=$1
program=$2
name=${program##*/}
source "$completion" || exit 1
function=$(complete -p "$name" | sed -E 's/.* -F ([^ ]+) .*/\1/') || exit 1

# The completions of the last of the words given after the program's name.
completions() {
    COMP_WORDS=("$name" "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    "$function"
    printf '%s\n' "${COMPREPLY[@]}"
}

status=0
# The options of the help's table, each at the start of a line: "  --name", "  -X, --name".
expected=$("$program" --help | grep -oE -- '^ +(-[A-Za-z0-9], )?--[a-z][a-z-]*' |
    grep -oE -- '--[a-z][a-z-]*' | sort -u) || exit 1
offered=$(completions -- | sort -u)
if [[ $offered != "$expected" ]]; then
    echo "$completion offers other options than $name --help names (< --help, > completion):"
    diff <(echo "$expected") <(echo "$offered")
    status=1
fi
if ! completions --under /tm | grep -qx /tmp; then
    echo "$completion does not complete --under /tm to /tmp"
    status=1
fi
if ! completions --using = /tm | grep -qx /tmp; then
    echo "$completion does not complete --using=/tm to /tmp"
    status=1
fi
if [[ $name == close-process ]] && ! completions x --restart-after -- ech | grep -qx echo; then
    echo "$completion does not complete the command after --restart-after --"
    status=1
fi
exit $status
