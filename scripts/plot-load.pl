#!/usr/bin/perl
# Draws load against target over time as an SVG line chart.
#   plot-load.pl SAMPLES.csv OUT.svg TITLE
# SAMPLES.csv: seconds,tid,share_of_one_cpu_pct,machine_load_pct,target_pct
use strict;
use warnings;

my ($samples_path, $svg_path, $title) = @ARGV;
open my $in, '<', $samples_path or die "$samples_path: $!";
<$in>;
my (%series, @targets, $max_seconds, $max_load);
$max_seconds = 1;
$max_load = 1;
while (<$in>) {
    chomp;
    my ($seconds, $tid, undef, $load, $target) = split /,/;
    push @{ $series{$tid} }, [$seconds, $load];
    push @targets, [$seconds, $target];
    $max_seconds = $seconds if $seconds > $max_seconds;
    $max_load = $load if $load > $max_load;
    $max_load = $target if $target > $max_load;
}
close $in;
$max_load *= 1.15;

my ($width, $height, $left, $right, $top, $bottom) = (760, 400, 60, 20, 40, 50);
my $plot_w = $width - $left - $right;
my $plot_h = $height - $top - $bottom;
sub px { $left + $_[0] / $max_seconds * $plot_w }
sub py { $top + $plot_h - $_[0] / $max_load * $plot_h }
sub path { join ' ', map { sprintf '%.1f,%.1f', px($_->[0]), py($_->[1]) } @_ }

my @colours = ('#1f77b4', '#2ca02c', '#9467bd', '#8c564b', '#e377c2', '#17becf');
open my $out, '>', $svg_path or die "$svg_path: $!";
print $out qq{<svg xmlns="http://www.w3.org/2000/svg" width="$width" height="$height" font-family="sans-serif" font-size="12">\n};
print $out qq{<rect width="100%" height="100%" fill="white"/>\n};
print $out qq{<text x="$left" y="22" font-size="14">Throttled thread load against target: $title</text>\n};
for my $i (0 .. 5) {
    my $load = $max_load * $i / 5;
    my $y = py($load);
    printf $out qq{<line x1="$left" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>\n}, $y, $width - $right, $y;
    printf $out qq{<text x="%d" y="%.1f" text-anchor="end">%.1f%%</text>\n}, $left - 6, $y + 4, $load;
}
for my $i (0 .. 6) {
    my $seconds = $max_seconds * $i / 6;
    printf $out qq{<text x="%.1f" y="%d" text-anchor="middle">%ds</text>\n}, px($seconds), $height - $bottom + 18, $seconds;
}
printf $out qq{<text x="%d" y="%d" text-anchor="middle">seconds since the service started</text>\n}, $left + $plot_w / 2, $height - 10;
printf $out qq{<text transform="translate(14,%d) rotate(-90)" text-anchor="middle">load, %% of the whole machine</text>\n}, $top + $plot_h / 2;
print $out qq{<polyline fill="none" stroke="#d62728" stroke-width="2" stroke-dasharray="6,4" points="}, path(@targets), qq{"/>\n};
my $legend_y = $top + 14;
printf $out qq{<text x="%d" y="$legend_y" fill="#d62728">target</text>\n}, $width - $right - 150;
my $n = 0;
for my $tid (sort keys %series) {
    my $colour = $colours[$n++ % @colours];
    print $out qq{<polyline fill="none" stroke="$colour" stroke-width="2" points="}, path(@{ $series{$tid} }), qq{"/>\n};
    $legend_y += 16;
    printf $out qq{<text x="%d" y="$legend_y" fill="$colour">thread %s</text>\n}, $width - $right - 150, $tid;
}
print $out "</svg>\n";
close $out;
