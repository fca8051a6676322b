# Sourced by a script before it changes into the project folder: the values
# of the options named in $path_options ("--store --out", ...) that are
# relative paths are made to name files of the folder the command was run
# in, not of the project folder. Rewrites the script's own arguments.
here=$(pwd)
after=
for arg do
    shift
    for option in $path_options; do
        if [ "$after" = "$option" ]; then
            case $arg in /*) ;; *) arg=$here/$arg ;; esac
        fi
    done
    set -- "$@" "$arg"
    after=$arg
done
