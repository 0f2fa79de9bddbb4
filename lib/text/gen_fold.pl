#!/usr/bin/perl
# Rewrites the table of fold.cpp: Unicode's simple case folding (CaseFolding.txt, statuses C and
# S) as runs of code points that fold by the same offset, from the Unicode data of the perl that
# runs it (Debian 12's perl 5.36 has Unicode 14.0). The rest of fold.cpp is kept as it stands.
#
#     lib/text/gen_fold.pl lib/text/fold.cpp
use strict;
use warnings;
use Unicode::UCD qw(all_casefolds);

my $file = shift or die "usage: gen_fold.pl lib/text/fold.cpp\n";
my $folds = all_casefolds();
my %to;
for my $cp (keys %$folds) {
  my $f = $folds->{$cp};
  next unless $f->{status} eq 'C' || $f->{status} eq 'S';
  $to{$cp} = hex($f->{simple} ne '' ? $f->{simple} : $f->{mapping});
}

# Runs: `count` code points from `first`, `stride` apart, each folding to itself plus `delta`.
# A run of one takes a second code point one or two on with the same delta (fixing its stride);
# a longer run grows while the next code point lies one stride on with the same delta.
my @runs;
for my $cp (sort { $a <=> $b } keys %to) {
  my $delta = $to{$cp} - $cp;
  if (@runs) {
    my $r = $runs[-1];
    my $next = $r->{first} + $r->{count} * $r->{stride};
    if ($r->{delta} == $delta && $r->{count} == 1 && $cp - $r->{first} <= 2) {
      $r->{stride} = $cp - $r->{first};
      $r->{count} = 2;
      next;
    }
    if ($r->{delta} == $delta && $r->{count} > 1 && $cp == $next) {
      $r->{count}++;
      next;
    }
  }
  push @runs, {first => $cp, count => 1, stride => 1, delta => $delta};
}

my $table = "// clang-format off\nconstexpr FoldRun kFoldRuns[] = {\n";
my $line = "   ";
for my $r (@runs) {
  my $item = sprintf("{0x%X, %d, %d, %d},", $r->{first}, $r->{count}, $r->{stride}, $r->{delta});
  if (length($line) + length($item) + 1 > 100) {
    $table .= "$line\n";
    $line = "   ";
  }
  $line .= " $item";
}
$table .= "$line\n" if $line ne "   ";
$table .= "};\n// clang-format on\n";

my $version = Unicode::UCD::UnicodeVersion();
$version =~ s/\.0$//;

open(my $in, '<', $file) or die "$file: $!\n";
my $text = do { local $/; <$in> };
close($in);
$text =~ s{^// clang-format off\n.*?^// clang-format on\n}{$table}ms or die "$file: no table\n";
$text =~ s{^// Unicode [0-9.]+'s simple case folding}{// Unicode ${version}'s simple case folding}m
  or die "$file: no version line\n";
open(my $out, '>', $file) or die "$file: $!\n";
print $out $text;
close($out);
