# bash completion for mirelune-tag. Needs only bash's own "complete" and
# "compgen", so it works with or without the bash-completion package.

_mirelune_tag() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="read show write batch strip set-cover extract-cover extract-picture recover"
  local IFS=$'\n'

  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "${commands// /$'\n'}"$'\n'"--help"$'\n'"--version" -- "$cur"))
    return
  fi

  local cmd=${COMP_WORDS[1]}
  local walk=$'-r\n--recursive\n-L\n-0\n--null\n-q\n--quiet'
  local tags=$'--title\n--artist\n--album\n--genre\n--date\n--track\n--json\n--set\n--delete\n--add-picture\n--remove-pictures\n--changes\n--rebuild'
  local opts=$'--help\n--version'
  case $cmd in
    read) opts+=$'\n-j\n--jobs\n--audio\n--status\n'$walk ;;
    show) opts+=$'\n-j\n--jobs\n--status\n'$walk ;;
    write) opts+=$'\n--dry-run\n--padding\n--id3v1\n--status\n'$tags ;;
    batch) opts+=$'\n-j\n--jobs\n--dry-run\n--padding\n--id3v1\n--status\n'$tags$'\n'$walk ;;
    strip) opts+=$'\n-j\n--jobs\n--dry-run\n--padding\n--status\n'$walk ;;
    recover) opts+=$'\n--status\n'$walk ;;
  esac

  # Values that are not file names: complete nothing.
  case $prev in
    --id3v1)
      COMPREPLY=($(compgen -W $'keep\nremove\nadd' -- "$cur"))
      return
      ;;
    -j | --jobs | --padding | --title | --artist | --album | --genre | --date | --track | --json | \
      --set | --delete | --changes)
      COMPREPLY=()
      return
      ;;
    --add-picture)
      COMPREPLY=($(compgen -f -- "$cur"))
      compopt -o filenames 2>/dev/null
      return
      ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
  compopt -o filenames 2>/dev/null
}

complete -F _mirelune_tag mirelune-tag
