c=k; c+=ill; $c 5
c=abc; ${c/abc/kill} 5; ${c//b/} ${c#a} ${c%%c} ${c:1:2} ${#c} ${c^^}
printf -v c %sll ki; $c 5
read -r c p <<< "kill 5"; $c $p
a=(kill 5); a+=(x); "${a[@]}" ${a[1]}
k`:`ill 5; $(echo kill) 5; k$(true)ill
c=ls; if true; then c=kill; fi; $c 5
c=a; c=$c$c; c=$c$c; c=$c$c; sh -c "$c;$c"
