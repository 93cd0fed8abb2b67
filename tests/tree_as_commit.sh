# Sourced by the package tests: the tree as a commit of its own, made from its files as they are.

# own_checkout SOURCE_DIR: whether SOURCE_DIR is the top of a git checkout, not a folder inside
# another one.
own_checkout() {
    local top
    top=$(git -C "$1" rev-parse --show-toplevel 2>/dev/null) &&
        [ "$(cd "$top" && pwd -P)" = "$(cd "$1" && pwd -P)" ]
}

# tree_files SOURCE_DIR LIST: writes to LIST the files of the tree at SOURCE_DIR, separated by
# NULs: those git knows or would add, uncommitted changes included; outside a checkout of its
# own, all but build folders.
tree_files() {
    if own_checkout "$1"; then
        git -C "$1" ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' f; do [ -f "$1/$f" ] && printf '%s\0' "$f"; done >"$2"
    else
        (cd "$1" && find . -path './build*' -prune -o -type f -print0) >"$2"
    fi
}

# tree_as_commit SOURCE_DIR LIST FOLDER COMMIT_DATE TOUCH_DATE: FOLDER holds the files LIST
# names of the tree at SOURCE_DIR as one commit dated COMMIT_DATE, its files dated TOUCH_DATE.
tree_as_commit() {
    mkdir -p "$3"
    (cd "$1" && tar -c --null -T "$2") | tar -x -C "$3"
    (
        cd "$3"
        git init -q
        git add -A
        GIT_AUTHOR_DATE=$4 GIT_COMMITTER_DATE=$4 \
            git -c user.name=wavecloud -c user.email=wavecloud@users.noreply.invalid \
            -c commit.gpgsign=false commit -q -m "The tree as tested"
        find . -path ./.git -prune -o -print0 | xargs -0 touch -h -d "$5"
    )
}
