# Draws the benchmark's two pictures from the data bench.py writes:
#   gnuplot -e "dir='bench/results'" bench/plot.gp
if (!exists("dir")) dir = 'bench/results'

set terminal svg size 900,520 dynamic font "sans,12" background "white"
set grid ytics mytics lc rgb "#dddddd"
set logscale y
set format y "%g"
set ylabel "ms (log scale)"
set key off

# Time to a configured interface: median, bar from min to max.
set output dir.'/time.svg'
set title "Time to a configured interface: start of the command until lan0 holds the address"
set xrange [-0.6:*]
set offsets 0, 0.6, 0, 0
set xtics rotate by -20 scale 0
set boxwidth 0.5
set style fill solid 0.35
plot dir.'/time.dat' using 1:3:xtic(2) with boxes lc rgb "#4477aa", \
     ''              using 1:3:4:5 with yerrorbars pt 7 ps 0.6 lc rgb "#222222", \
     ''              using 1:($3*1.25):(sprintf("%.0f", $3)) with labels font ",10"

# Scale: all k interfaces configured, each behind its own server; dashed
# lines: the first interface's server is dead.
set output dir.'/scale.svg'
set title "Time until all k interfaces are configured (dashed: lan0's server dead, the other k-1)"
unset xtics
set xtics (1, 3, 9) scale 1
set xrange [0.7:9.8]
set offsets 0, 0, 0, 0
set logscale x
set xlabel "k interfaces"
set key below horizontal maxcols 2
set datafile commentschars '#'
stats dir.'/scale.dat' using 1 nooutput
blocks = STATS_blocks
half = blocks / 2
plot for [i=0:blocks-1] dir.'/scale.dat' index i using 1:2:3:4 with yerrorlines \
     lw 2 pt 7 ps 0.6 dt 1+(i >= half) lc (i % half) + 1 title columnheader(1)
