# Sourced first by the project's scripts: "-h" or "--help" as the first
# argument prints the script's opening comment (its usage) and ends it,
# before anything is built, installed or started.
case "${1:-}" in
  -h | --help)
    sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"
    exit 0
    ;;
esac
