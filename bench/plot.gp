# Cost per pole pair against the number of pairs, from tarnwick_bench's
# per_pair.dat: gnuplot -e "data='...'; output='...'" bench/plot.gp
set terminal pngcairo enhanced size 800,560
set output output
# When all runs use one number of pairs, widen the x range to a decade
# either side of it.
stats data using 1 nooutput
if (STATS_min == STATS_max) set xrange [STATS_min / 10 : STATS_max * 10]
set logscale x
set yrange [0:*]
set grid
set key below
set format x '10^{%L}'
set xlabel 'pole pairs'
set ylabel 'median wall time per pair (µs)'
set title 'Cost per pair: one write per line sets it'
plot data using 1:2 with linespoints title 'tarnwick', \
     data using 1:3 with linespoints title 'floor (one write per line, nothing else)', \
     data using 1:4 with linespoints title 'peer (stream program)', \
     data using 1:5 with linespoints title 'awk (buffered, gives up the rule)'
