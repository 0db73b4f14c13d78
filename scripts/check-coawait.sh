#!/usr/bin/env bash
# Fails when a co_await operand holds a temporary that g++ 12 destroys twice:
# a braced initialiser (Foo{...}, { .url = x }, { "a", "b" }) or a lambda
# that captures anything but references. Build those as a named local and
# pass it with std::move.
#   scripts/check-coawait.sh [file or folder...]
set -euo pipefail
cd "$(dirname "$0")/.."
(($#)) || set -- vorla-core vorla-wg vorla-api vorlad vorla tests bench

find "$@" -type f \( -name '*.cpp' -o -name '*.hpp' \) -not -path '*/node_modules/*' -print0 |
  xargs -0 -r perl -e '
use strict;
use warnings;

# Blanks comments, string and character literals, keeping line breaks.
sub strip {
    my ($s) = @_;
    my $blank = sub { (my $t = $_[0]) =~ s/[^\n]/ /g; $t };
    $s =~ s{
        ( //[^\n]* )
      | ( /\*.*?\*/ )
      | R"([^(\s]*)\( .*? \)\3"
      | ( "(?:[^"\\\n]|\\.)*" )
      | (?<![\w\x27]) ( \x27(?:[^\x27\\\n]|\\.)+\x27 )
    }{ $blank->($&) }gsex;
    return $s;
}

# Index just past the bracket matching the one at $i.
sub skip_group {
    my ($s, $i) = @_;
    my $depth = 0;
    for (; $i < length $s; $i++) {
        my $c = substr($s, $i, 1);
        if    ($c =~ /[([{]/) { $depth++ }
        elsif ($c =~ /[)\]}]/) { return $i + 1 if --$depth == 0 }
    }
    return $i;
}

# Why the part of a co_await operand from $i on is unsafe, or "" when it is
# not. At the outer level the operand ends at ";" or ","; inside brackets it
# ends at the closing one.
sub check_operand {
    my ($s, $i, $nested) = @_;
    while ($i < length $s) {
        my $c = substr($s, $i, 1);
        return "" if $c =~ /[;)\]}]/ || ($c eq "," && !$nested);
        if ($c eq "[") {
            my $lambda = substr($s, 0, $i) =~ /(?:[(,=?:!&|+\-{]|\bco_await|\breturn)\s*\z/;
            my $end = skip_group($s, $i);
            if ($lambda) {
                for my $capture (split /,/, substr($s, $i + 1, $end - $i - 2)) {
                    $capture =~ s/^\s+|\s+$//g;
                    next if $capture eq "" || $capture eq "this" || $capture =~ /^&\s*\w*$/;
                    return "lambda capturing \"$capture\" by value";
                }
                # Skip parameters, specifiers and return type, then the body:
                # a co_await in there is checked on its own.
                $end = skip_group($s, $end) if substr($s, $end, 64) =~ /^\s*\(/ && ($end = index($s, "(", $end)) >= 0;
                $end++ while $end < length $s && substr($s, $end, 1) ne "{";
                $end = skip_group($s, $end);
            }
            $i = $end;
            next;
        }
        return "braced initialiser" if $c eq "{";
        if ($c eq "(") {
            my $why = check_operand($s, $i + 1, 1);
            return $why if $why ne "";
            $i = skip_group($s, $i);
            next;
        }
        $i++;
    }
    return "";
}

my $found = 0;
for my $file (@ARGV) {
    open my $in, "<", $file or die "$file: $!\n";
    my $source = do { local $/; <$in> };
    my $s = strip($source);
    while ($s =~ /\bco_await\b/g) {
        my $at = $-[0];
        my $why = check_operand($s, pos $s, 0);
        next if $why eq "";
        my $line = 1 + (substr($s, 0, $at) =~ tr/\n//);
        (my $text = (split /\n/, $source)[$line - 1]) =~ s/^\s+//;
        print "$file:$line: $why in a co_await: $text\n";
        $found = 1;
    }
}
exit $found;
' || {
  echo "check-coawait: name such temporaries in a statement of their own and std::move them in" >&2
  exit 1
}
