import Korva.Shell

KorvaApp {}
