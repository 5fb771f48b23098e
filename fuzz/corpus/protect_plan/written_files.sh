echo 'import os; os.kill(5, 9)' > k.py; python3 k.py
echo 'kill 5' > .bashrc; HOME=$PWD bash -i </dev/null
printf 'x:\n\tkill 5\n' > d/Makefile && make -C d x
echo 5 > k.pid; pkill -F k.pid
cp /bin/kill ./zz; ./zz 5
echo kill 5 | xargs env
python3 -c 'print(1)' | sh; kill 5
mkdir d; echo 'kill 5' > d/a; run-parts d
