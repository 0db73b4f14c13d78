# The one clang-format the layout is checked with (scripts/bootstrap.sh
# Sourced, not run.
# installs it): another version lays the same file out differently.
CLANG_FORMAT=clang-format-14
if ! command -v "$CLANG_FORMAT" >/dev/null; then
  echo "$CLANG_FORMAT is not installed (run scripts/bootstrap.sh)" >&2
  exit 1
fi
