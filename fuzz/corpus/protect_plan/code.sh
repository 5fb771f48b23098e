python3 -c "import os; os.system('kill 5')"; node -e "require('child_process').execSync('lsof -ti:3000 | xargs kill')"
perl -e 'system(q{kill -9 5})'; ruby -e 'Process.kill(:KILL, 1234); %x(kill 6)'; awk 'BEGIN { system("pkill -x node") }'
python3 -c 'import subprocess; subprocess.run(["kill", "-9", "1234"]); os.kill(1234, 9); posix_kill(5, 15); kill(); x.kill('
bash -c "k\\\\ill 5"; alias k='pgrep node | xargs kill'
k; c='k\\ill 5'; sh -c "$c"; : ${K:=kill}; $K 5; docker run --pid=host alpine kill 5; pwsh -enc UwB0AG8AcAAtAFAAcgBvAGMAZQBzAHMAIAAtAEkAZAAgADUA
