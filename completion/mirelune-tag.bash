# bash completion for mirelune-tag: commands, each command's options, the
# common keys after --set and --delete (asked of "mirelune-tag keys", once
# per shell), the formats after "keys", and files. Needs only bash's own
# "complete" and "compgen", so it works with or without the bash-completion
# package.

# The tool as the line names it, else the one on PATH.
_mirelune_tag_tool() {
  local tool=${COMP_WORDS[0]:-mirelune-tag}
  command -v -- "$tool" >/dev/null 2>&1 || tool=mirelune-tag
  printf '%s' "$tool"
}

# The common keys, one a line: the first column of "mirelune-tag keys"; a
# family's stand-in qualifier ("comment:DESC") left for the user to write.
_mirelune_tag_keys() {
  if [[ -z ${_mirelune_tag_key_list-} ]]; then
    _mirelune_tag_key_list=$("$(_mirelune_tag_tool)" keys 2>/dev/null |
      awk 'NR > 1 { k = $1; sub(/:(DESC|ROLE)$/, ":", k); print k }')
  fi
  printf '%s\n' "$_mirelune_tag_key_list"
}

# The names "keys" takes: the formats and tag formats of its list.
_mirelune_tag_formats() {
  "$(_mirelune_tag_tool)" keys --json 2>/dev/null |
    grep -o '"tags":\[[^]]*\]\|"formats":{[^}]*}' | grep -o '"[^"]*"[]:,]' | grep -v '"tags"\|"formats"' |
    tr -d '":,]' | sort -u
  printf '%s\n' ogg id3v2
}

_mirelune_tag() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands=$'read\nshow\nwrite\nbatch\nstrip\nset-cover\nextract-cover\nextract-picture\nrecover\nchapters\nkeys\nhelp'
  local IFS=$'\n'

  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "$commands"$'\n'"--help"$'\n'"--version" -- "$cur"))
    return
  fi

  local cmd=${COMP_WORDS[1]}
  local walk=$'-r\n--recursive\n-L\n-0\n--null\n--from-list\n-q\n--quiet'
  local tags=$'--title\n--artist\n--album\n--genre\n--date\n--track\n--json\n--set\n--delete\n--add-picture\n--remove-pictures\n--changes\n--chapters\n--rebuild\n--id3-version'
  local update=$'-j\n--jobs\n--dry-run\n--padding\n--id3v1\n--status'
  local opts=$'--help\n--version'
  case $cmd in
    read) opts+=$'\n-j\n--jobs\n--audio\n--encoding\n--status\n'$walk ;;
    show) opts+=$'\n-j\n--jobs\n--encoding\n--status\n'$walk ;;
    write) opts+=$'\n'$update$'\n-q\n--quiet\n'$tags ;;
    batch) opts+=$'\n'$update$'\n'$tags$'\n'$walk ;;
    strip) opts+=$'\n-j\n--jobs\n--dry-run\n--padding\n--status\n'$walk ;;
    recover) opts+=$'\n--status\n'$walk ;;
    extract-picture) opts+=$'\n--all' ;;
    keys) opts+=$'\n--json\n--man' ;;
    help)
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      return
      ;;
  esac

  case $prev in
    --id3v1)
      COMPREPLY=($(compgen -W $'keep\nremove\nadd' -- "$cur"))
      return
      ;;
    --id3-version)
      COMPREPLY=($(compgen -W $'2.3\n2.4' -- "$cur"))
      return
      ;;
    --set)
      # KEY=VALUE: the key, then the value is the user's.
      [[ $cur == *=* ]] && { COMPREPLY=(); return; }
      COMPREPLY=($(compgen -W "$(_mirelune_tag_keys)" -- "$cur"))
      local i
      for i in "${!COMPREPLY[@]}"; do
        [[ ${COMPREPLY[i]} == *: ]] || COMPREPLY[i]+="="
      done
      compopt -o nospace 2>/dev/null
      return
      ;;
    --delete)
      COMPREPLY=($(compgen -W "$(_mirelune_tag_keys)" -- "$cur"))
      [[ ${COMPREPLY[*]} == *: ]] && compopt -o nospace 2>/dev/null
      return
      ;;
    --all)
      COMPREPLY=($(compgen -d -- "$cur"))
      compopt -o filenames 2>/dev/null
      return
      ;;
    # Values that are not file names: complete nothing.
    -j | --jobs | --padding | --title | --artist | --album | --genre | --date | --track | --json | \
      --changes | --encoding)
      COMPREPLY=()
      return
      ;;
    --add-picture | --from-list)
      COMPREPLY=($(compgen -f -- "$cur"))
      compopt -o filenames 2>/dev/null
      return
      ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  if [[ $cmd == keys ]]; then
    COMPREPLY=($(compgen -W "$(_mirelune_tag_formats)" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
  compopt -o filenames 2>/dev/null
}

complete -F _mirelune_tag mirelune-tag
