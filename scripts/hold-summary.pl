#!/usr/bin/env perl
# The demo's closing summary: how closely each throttled thread, and the
# application as a whole, was held to its target.
#   hold-summary.pl SAMPLES.csv THRESHOLD_PCT
# SAMPLES.csv: seconds,tid,share_of_one_cpu_pct,machine_load_pct,target_pct,
# one row per thread and second, the target empty while the thread is not
# throttled. A thread is summed up over the seconds it was held: its mean
# load against its mean target, the worst of the 5-second windows counted
# from its throttle's start, and the end of the first window within 5% of
# the target. The application is summed up the same way over the seconds in
# which every one of its threads was held, against its threshold.
use strict;
use warnings;

my ($samples, $threshold) = @ARGV;
open my $in, '<', $samples or die "hold-summary.pl: $samples: $!\n";
<$in>;
my (%load, %target, %total, %held, %threads, @tids);
while (<$in>) {
  chomp;
  my ($second, $tid, undef, $machine, $target) = split /,/, $_, -1;
  push @tids, $tid unless $threads{$tid}++;
  $load{$tid}{$second} = $machine;
  $target{$tid}{$second} = $target if defined $target && $target ne '';
  $total{$second} += $machine;
  $held{$second}++ if defined $target && $target ne '';
}
my @seconds = sort { $a <=> $b } keys %total;

sub percent { sprintf '%.2f%%', $_[0] }
sub error { sprintf '%+.1f%%', 100 * ($_[0] - $_[1]) / $_[1] }

# One summary line over the held seconds, given as [second, load, target].
sub summary {
  my ($name, @held) = @_;
  return "   $name: not held" unless @held;
  my ($loads, $targets) = (0, 0);
  for (@held) { $loads += $_->[1]; $targets += $_->[2]; }
  my ($mean, $mean_target) = ($loads / @held, $targets / @held);
  my ($worst, $within);
  for (my $start = 0; $start + 5 <= @held; $start += 5) {
    my @window = @held[$start .. $start + 4];
    # Only seconds in a row make a window; a gap ends the windows.
    last if $window[4][0] - $window[0][0] != 4;
    my ($window_load, $window_target) = (0, 0);
    for (@window) { $window_load += $_->[1] / 5; $window_target += $_->[2] / 5; }
    my $relative = abs($window_load - $window_target) / $window_target;
    $worst = [$window_load, $window_target, $start] if !$worst || $relative > abs($worst->[0] - $worst->[1]) / $worst->[1];
    $within //= $start + 5 if $relative <= 0.05;
  }
  my $line = sprintf "   %s: held %d s, mean %s against %s (%s)", $name, scalar @held,
    percent($mean), percent($mean_target), error($mean, $mean_target);
  if ($worst) {
    $line .= sprintf ", worst 5-s window %s (%s, %d-%d s into the hold)", percent($worst->[0]),
      error($worst->[0], $worst->[1]), $worst->[2], $worst->[2] + 5;
    $line .= defined $within ? ", first window within 5% ends $within s into the hold"
                             : ", no 5-s window within 5%";
  } else {
    $line .= ", held less than one 5-s window";
  }
  return $line;
}

for my $tid (@tids) {
  my @held = map { [$_, $load{$tid}{$_}, $target{$tid}{$_}] }
             grep { exists $target{$tid}{$_} } @seconds;
  print summary("thread $tid", @held), "\n";
}
if (@tids > 1) {
  my @held = map { [$_, $total{$_}, $threshold] } grep { ($held{$_} // 0) == @tids } @seconds;
  my $name = sprintf 'application (%d threads) against its threshold %s', scalar @tids, percent($threshold);
  print summary($name, @held), "\n";
}
