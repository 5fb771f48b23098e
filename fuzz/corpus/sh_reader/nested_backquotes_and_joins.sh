x=`echo \`kill -9 5\``; k$(:)ill 5; k"$@"ill 5
