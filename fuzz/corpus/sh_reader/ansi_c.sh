$'rm' -rf x; $'\x72\155' -r$'\u0066' x; echo $'a\tb\'c\\' $'\cA\q' $'\xff\xZ\uD800\U0010FFFF\U00110000' $"x y"
sudo -s 'rm -rf ~'; sudo -iu root 'cd /; rm x'; sudo --login -- rm x; sudo --sh 'a; b'; sudo -s
diff <(ls a) >(rm -rf b) x<(y) 2>(z); $'unclosed \
