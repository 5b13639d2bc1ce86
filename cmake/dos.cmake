# placeholder until the DOS platform lands
