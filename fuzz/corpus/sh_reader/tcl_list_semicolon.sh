git -c core.sshCommand='rm a' -c CORE.FSMONITOR=true -c pager.log='rm b'credential.https://x.helper='!rm c' -c credential.helper=store fetch
git -c diff.x.textconv='rm a' -c filter.x.Smudge='rm b' -c merge.x.driver -c remote.o.uploadpack='rm c;' rebase -ix 'rm d' -X -x --exe='rm e' -S -r -- -x
git bisebisect run rm a; git bisect run; git submodule --quiet foreach --recursive 'rm a' "$x" b; git submodule foreach
make SHELL='rm a;:' .SHELLFLAGS+='-c "rm b"' 'X!=rm c' 'Y:=$(shell rm d' -- -E 'Z ::= ${shell rm e}' SHELL+=x
expect -dc 'spawn -noecho -ignore HUP rm a; exec ls | rm b >& /dev/null &; system rm c; open "|rm d; send -i $id -- "rm e\r"'
expect -c 'if {0} {exec {*}{rm a} [b [c [d [e]]]]}; ev!l {exec rm b}; uplevel #0 exec rm c; # exec rm d
exec \x72m \u0072 \162m r\
m "unclosed [exec rm e' -c {exec rm f
expect -c '{*}' -c '{{{{{{exec rm a}}}}}}' -c ']]]][[[[' -c '"\' ˜ '\'; expect -f run.exp -c 'exec rm b'
GIT_SSH_COMMAND='rm e' git fetch; GIT_EXTERNAL_DIFF='rm f' git diff
