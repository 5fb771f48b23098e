parallel --jobs 4 --resul out --tim 9 rm ::: a; parallel -l2k -i -- rm {} ; parallel --replace - -a list rm
parallel --halt=now,fail=1 -kj4 --ARG-FILE x -- rm; parallel -l rm; parallel --bogus=1 -Z -e
